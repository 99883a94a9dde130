// Confirms removing the selected downloads, optionally with their files.
import { useState } from 'react';
import type { Translate } from '../i18n';
import { Check, Modal } from '../components/Modal';

export interface DeleteDialogProps {
  t: Translate;
  count: number;
  onCancel: () => void;
  /** Receives whether the files go from disk too; the owner removes the selection. */
  onConfirm: (deleteFile: boolean) => void;
}

export function DeleteDialog({ t, count, onCancel, onConfirm }: DeleteDialogProps) {
  const [deleteFile, setDeleteFile] = useState(false);
  return (
    <Modal title={`${t('delete')} (${count})`} onClose={onCancel}>
      <p>{t('confirmDelete')}</p>
      <Check label={t('alsoDeleteFile')} checked={deleteFile} onChange={setDeleteFile} />
      <div className="buttons">
        <button className="btn ghost" onClick={onCancel}>
          {t('cancel')}
        </button>
        <button className="btn danger" onClick={() => onConfirm(deleteFile)}>
          {t('delete')}
        </button>
      </div>
    </Modal>
  );
}
